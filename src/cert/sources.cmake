# Certificates, the chain check and the trusted directory.
tolvex_unit(cert
  SOURCES cert_info.cc cert_text.cc certificate.cc chain.cc issued_by.cc
          trust_dir.cc trust_store.cc
  DEPS base
  LIBS OpenSSL::Crypto)
if(BUILD_TESTING)
  tolvex_unit_tests(cert
    SOURCES cert_info_test.cc cert_text_test.cc certificate_test.cc
            chain_test.cc trust_dir_test.cc trust_store_test.cc)
endif()
