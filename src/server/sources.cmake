# tolvex-sign-server, the signing server: request scan and authentication,
# keys in files or on a PKCS #11 token, the audit log, limits and the HTTP
# layer (its main is added by the top CMakeLists.txt). It speaks the
# protocol unit's exchange and answers with signature files made by
# isoverify's writer, with its keys behind isoverify's signing-key
# interface; it never uses the client or libcurl. Signatures may carry
# time-stamp tokens from the tsp unit's authority or from peers asked over
# HTTP with cpp-httplib's client. Several nodes may share their repeat
# store in Redis, through libhiredis.
tolvex_unit(server
  SOURCES audit_files.cc audit_log.cc audit_tree.cc audit_verify.cc
          body_scan.cc connection.cc file_key.cc http_front.cc
          http_request.cc http_server.cc keyring.cc log.cc merkle.cc
          memory_repeat_store.cc metrics.cc pkcs11_key.cc rate_limiter.cc
          redis_client.cc redis_repeat_store.cc refusal.cc
          repeat_store_factory.cc request_auth.cc server_config.cc
          sign_handler.cc signed_note.cc timestamper.cc tsa_client.cc
  DEPS base isoverify tsp
  PRIVATE_DEPS protocol
  LIBS PkgConfig::HTTPLIB yaml-cpp nlohmann_json::nlohmann_json OpenSSL::SSL
       OpenSSL::Crypto PkgConfig::HIREDIS Threads::Threads ${CMAKE_DL_LIBS})
# p11-kit's Cryptoki header; the module itself is loaded at run time.
target_include_directories(tolvex_server PUBLIC ${TOLVEX_PKCS11_INCLUDE})
if(BUILD_TESTING)
  # The server's own threads (the HTTP front, workers, the refusal thread,
  # the audit writer, the PKCS #11 session pool) run under ThreadSanitizer. Its TLS test signs
  # through the client, so that both ends of the exchange are held to each
  # other.
  tolvex_unit_tests(server
    SOURCES audit_checkpoint_test.cc audit_log_test.cc body_scan_test.cc
            file_key_test.cc http_request_test.cc http_server_test.cc
            memory_repeat_store_test.cc merkle_test.cc pkcs11_key_test.cc
            redis_repeat_store_test.cc request_auth_test.cc
            server_config_test.cc sign_handler_test.cc signed_note_test.cc
            timestamper_test.cc tlog_interop_test.cc
    DEPS client
    LABELS threads)
  # The tree and notes are checked against Go's tlog and note packages,
  # built offline from tools/tlog_check with Debian's Go packages.
  target_compile_definitions(tolvex_server_tests PRIVATE
    TOLVEX_TLOG_CHECK_SOURCE="${PROJECT_SOURCE_DIR}/tools/tlog_check/tlog_check.go"
    TOLVEX_GO_CACHE="${CMAKE_BINARY_DIR}/go-cache")
endif()
