# The signature file format, its verification, and its writer: the signing
# key's interface and the signer's certificates that a signature file is
# made with.
tolvex_unit(isoverify
  SOURCES attributes.cc content.cc envelope.cc pkcs7_verify.cc
          signature_file.cc signature_writer.cc signer_chain.cc
          signer_info.cc signing_key.cc time_stamp.cc trust_message.cc
          verify_final.cc
  DEPS base cert
  PRIVATE_DEPS sha256 tsp
  LIBS OpenSSL::Crypto)
if(BUILD_TESTING)
  tolvex_unit_tests(isoverify
    SOURCES attributes_test.cc envelope_test.cc pkcs7_verify_test.cc
            signature_file_test.cc signature_writer_test.cc
            time_stamp_test.cc trust_message_test.cc
    DEPS signkit)
endif()
