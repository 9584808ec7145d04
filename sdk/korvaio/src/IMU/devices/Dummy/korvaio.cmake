korva_test(NAME korvaio_dummy_imu_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/dummy_test.cpp LIBS KorvaIO)
