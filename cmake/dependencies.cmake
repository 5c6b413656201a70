# Every external dependency is found here, once; modules link the targets below.

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(CLI11 2.1 REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3>=3.40)
# Spreadsheet readers for text extraction: xls (FreeXL); xlsx, xlsb and ods packages.
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# IDNA (UTS #46) for the host names of server addresses; normalization forms and case
# mapping for the tokenizer.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
# Unicode properties and segmentation for the tokenizer.
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# HTTP(S) client of the model download.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.87)
# The embedded mDNS responder of the LAN announcement (no system daemon needed).
pkg_check_modules(AVAHI_CORE REQUIRED IMPORTED_TARGET avahi-core)

# ONNX Runtime comes from the bootstrap as a bare shared library (no headers: the
# C API binding is our own). It is linked with an rpath so the build runs in place.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(TAVREN_ORT_ARCH x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(TAVREN_ORT_ARCH arm64)
else()
  message(FATAL_ERROR "no ONNX Runtime build for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(TAVREN_ORT_DIR "${PROJECT_SOURCE_DIR}/.deps/onnxruntime-1.30.0-${TAVREN_ORT_ARCH}"
    CACHE PATH "Folder holding lib/libonnxruntime.so.1")
find_library(TAVREN_ORT_LIBRARY NAMES libonnxruntime.so.1 onnxruntime
             PATHS "${TAVREN_ORT_DIR}/lib" NO_DEFAULT_PATH REQUIRED)
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES IMPORTED_LOCATION "${TAVREN_ORT_LIBRARY}"
                                             IMPORTED_NO_SONAME FALSE)
set(CMAKE_BUILD_RPATH "${TAVREN_ORT_DIR}/lib")
set(CMAKE_INSTALL_RPATH "${TAVREN_ORT_DIR}/lib")
