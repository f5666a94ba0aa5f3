# Test support (built with BUILD_TESTING only): signature files for the
# tests. A valid file is made by isoverify's writer, the one the signing
# server answers with; the builder keeps its own encoders for the malformed
# variants. Its headers include base and testkit only.
tolvex_unit(signkit
  SOURCES signfile_builder.cc
  DEPS base testkit
  PRIVATE_DEPS sha256 isoverify
  LIBS OpenSSL::Crypto)
