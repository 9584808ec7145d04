# The OpenCV camera is a plugin beside libKorvaIO (loaded by the CAM factory on first use), so
# OpenCV's video stack is loaded only by programs that open such a camera.
find_package(OpenCV REQUIRED COMPONENTS core videoio)
add_library(KorvaIO_opencv SHARED ${CMAKE_CURRENT_LIST_DIR}/plugin/GenericOpenCV.cpp)
target_link_libraries(KorvaIO_opencv PUBLIC KorvaIO ${OpenCV_LIBS})
target_include_directories(KorvaIO_opencv PUBLIC ${OpenCV_INCLUDE_DIRS})
target_link_options(KorvaIO_opencv PRIVATE -Wl,--no-undefined)
korva_warnings(KorvaIO_opencv)
korva_test(NAME korvaio_opencv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/opencv_test.cpp
  LIBS KorvaIO_opencv korva_sim_fakes)
