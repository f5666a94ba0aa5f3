# tolvex-sign-server, the signing server: request scan and authentication,
# keys in files or on a PKCS #11 token, its signature files, the audit log,
# limits and the HTTP layer (its main is added by the top CMakeLists.txt).
# It speaks the protocol unit's exchange and builds the signature format of
# isoverify; it never uses the client or libcurl.
tolvex_unit(server
  SOURCES audit_log.cc body_scan.cc connection.cc file_key.cc http_server.cc
          keyring.cc log.cc metrics.cc pkcs11_key.cc rate_limiter.cc
          replay_cache.cc request_auth.cc server_config.cc sign_handler.cc
          signature_file.cc
  DEPS base
  PRIVATE_DEPS isoverify protocol
  LIBS PkgConfig::HTTPLIB yaml-cpp nlohmann_json::nlohmann_json OpenSSL::SSL
       OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
# p11-kit's Cryptoki header; the module itself is loaded at run time.
target_include_directories(tolvex_server PUBLIC ${TOLVEX_PKCS11_INCLUDE})
if(BUILD_TESTING)
  # The server's own threads (accept loops, workers, the audit writer, the
  # PKCS #11 session pool) run under ThreadSanitizer. Its TLS test signs
  # through the client, so that both ends of the exchange are held to each
  # other.
  tolvex_unit_tests(server
    SOURCES audit_log_test.cc body_scan_test.cc http_server_test.cc
            pkcs11_key_test.cc request_auth_test.cc server_config_test.cc
            sign_handler_test.cc signature_file_test.cc
    DEPS client
    LABELS threads)
endif()
