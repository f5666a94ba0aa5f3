# The signature file format and its verification.
tolvex_unit(isoverify
  SOURCES attributes.cc content.cc envelope.cc pkcs7_verify.cc
          signature_file.cc signer_info.cc trust_message.cc verify_final.cc
  DEPS base cert
  PRIVATE_DEPS sha256
  LIBS OpenSSL::Crypto)
if(BUILD_TESTING)
  tolvex_unit_tests(isoverify
    SOURCES attributes_test.cc envelope_test.cc pkcs7_verify_test.cc
            signature_file_test.cc trust_message_test.cc)
endif()
