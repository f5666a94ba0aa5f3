# Tools built with the tests: the local signing service.
include(${PROJECT_SOURCE_DIR}/tools/sign_service/sources.cmake)
