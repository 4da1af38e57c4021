# Libraries from Debian packages, plus the two prebuilt libraries fetched by
# scripts/install-deps.sh into the dependency cache.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(simdjson REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# QR images are written as JPEG (libjpeg-turbo).
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
# HEIF/AVIF containers: their EXIF and XMP items, and the image transformations.
pkg_check_modules(HEIF REQUIRED IMPORTED_TARGET libheif)
# XML tokens of XMP packets (motion-photo container directories).
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)

if(VANTORELM_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VANTORELM_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

if(DEFINED ENV{VANTORELM_DEPS_CACHE})
  set(VANTORELM_DEPS_CACHE $ENV{VANTORELM_DEPS_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(VANTORELM_DEPS_CACHE $ENV{XDG_CACHE_HOME}/vantorelm-deps)
else()
  set(VANTORELM_DEPS_CACHE $ENV{HOME}/.cache/vantorelm-deps)
endif()

foreach(prebuilt vec0.so libonnxruntime.so.1 yolov5sprepost.onnx mobilefacenet_pre.onnx)
  if(NOT EXISTS ${VANTORELM_DEPS_CACHE}/${prebuilt})
    message(FATAL_ERROR "${prebuilt} missing in ${VANTORELM_DEPS_CACHE}: run scripts/install-deps.sh")
  endif()
  # configure_file, not file(COPY): a rebuilt file in the cache (the face
  # models after a change of their build) reaches the build on the next run.
  configure_file(${VANTORELM_DEPS_CACHE}/${prebuilt} ${VANTORELM_RUNTIME_DIR}/${prebuilt} COPYONLY)
endforeach()

# Photos with faces for the tests of the real face models, in one folder.
if(VANTORELM_BUILD_TESTS)
  set(VANTORELM_FACE_PHOTOS
    ${VANTORELM_DEPS_CACHE}/face-photos/sample1.jpg ${VANTORELM_DEPS_CACHE}/face-photos/sample2.jpg
    ${VANTORELM_DEPS_CACHE}/face-photos/sample3.jpg ${VANTORELM_DEPS_CACHE}/face-photos/sample4.jpg
    ${VANTORELM_DEPS_CACHE}/face-photos/sample5.jpg ${VANTORELM_DEPS_CACHE}/face-photos/sample6.jpg
    /usr/lib/python3/dist-packages/skimage/data/astronaut.png
    /usr/share/doc/opencv-doc/examples/data/messi5.jpg)
  foreach(photo ${VANTORELM_FACE_PHOTOS})
    if(NOT EXISTS ${photo})
      message(FATAL_ERROR "${photo} missing: run scripts/install-deps.sh")
    endif()
    get_filename_component(name ${photo} NAME)
    configure_file(${photo} ${CMAKE_BINARY_DIR}/testdata/face-photos/${name} COPYONLY)
  endforeach()
endif()

# The local media web service is a loopback cpp-httplib server, and tests (and
# the benchmarks that reuse their fixtures) fake the service with one. Debian
# builds cpp-httplib as a shared library whose header must see the feature
# macros the library was built with; pkg-config supplies both, and every test
# binary gets them.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(VANTORELM_BUILD_TESTS)
  target_link_libraries(GTest::gtest INTERFACE PkgConfig::HTTPLIB)
endif()
