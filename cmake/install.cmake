# Install rules of the C++ library: the public headers, libvellamor.a, the
# static RocksDB, Snappy and libcrypto it links and the RocksDB headers its
# public headers include, a CMake package (find_package(vellamor CONFIG),
# target vellamor::vellamor) and a pkg-config file (vellamor.pc).

include(CMakePackageConfigHelpers)

set(VELLAMOR_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/vellamor")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/vellamor"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        FILES_MATCHING PATTERN "*.h")

# The public headers include rocksdb/status.h for the Status they return;
# these are that header and the ones it includes.
install(FILES
          "${VELLAMOR_ROCKSDB_PREFIX}/include/rocksdb/cleanable.h"
          "${VELLAMOR_ROCKSDB_PREFIX}/include/rocksdb/rocksdb_namespace.h"
          "${VELLAMOR_ROCKSDB_PREFIX}/include/rocksdb/slice.h"
          "${VELLAMOR_ROCKSDB_PREFIX}/include/rocksdb/status.h"
        DESTINATION "${VELLAMOR_INSTALL_THIRD_PARTY_INCLUDEDIR}/rocksdb")

install(TARGETS vellamor
        EXPORT vellamorTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
set_target_properties(vellamor PROPERTIES EXPORT_NAME vellamor)

# The static libraries the engine links, under the names the exported
# target and vellamor.pc give them.
get_target_property(vellamor_crypto_library OpenSSL::Crypto IMPORTED_LOCATION)
if(NOT vellamor_crypto_library)
  set(vellamor_crypto_library "${OPENSSL_CRYPTO_LIBRARY}")
endif()
install(FILES
          "${VELLAMOR_ROCKSDB_PREFIX}/lib/librocksdb.a"
          "${VELLAMOR_ROCKSDB_PREFIX}/lib/libsnappy.a"
        DESTINATION "${VELLAMOR_INSTALL_PRIVATE_LIBDIR}")
install(FILES "${vellamor_crypto_library}"
        DESTINATION "${VELLAMOR_INSTALL_PRIVATE_LIBDIR}"
        RENAME libcrypto.a)

# The licences of the libraries above, whose code the install carries.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/third_party/licenses/"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/third_party")

install(EXPORT vellamorTargets
        NAMESPACE vellamor::
        DESTINATION "${VELLAMOR_INSTALL_CMAKEDIR}")
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/vellamorConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/vellamorConfig.cmake"
  INSTALL_DESTINATION "${VELLAMOR_INSTALL_CMAKEDIR}")
# 0.x releases may change the API from one minor version to the next.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/vellamorConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
          "${PROJECT_BINARY_DIR}/vellamorConfig.cmake"
          "${PROJECT_BINARY_DIR}/vellamorConfigVersion.cmake"
        DESTINATION "${VELLAMOR_INSTALL_CMAKEDIR}")

# vellamor.pc finds the prefix from its own location, so the install can be
# moved or made with `cmake --install --prefix`.
file(RELATIVE_PATH VELLAMOR_PC_TO_PREFIX
     "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" VELLAMOR_PC_TO_PREFIX "${VELLAMOR_PC_TO_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/vellamor.pc.in"
               "${PROJECT_BINARY_DIR}/vellamor.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/vellamor.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
