find_package(OpenCV REQUIRED COMPONENTS core videoio)
target_link_libraries(KorvaIO PUBLIC ${OpenCV_LIBS})
target_include_directories(KorvaIO PUBLIC ${OpenCV_INCLUDE_DIRS})
korva_test(NAME korvaio_opencv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/opencv_test.cpp
  LIBS KorvaIO korva_sim_fakes)
