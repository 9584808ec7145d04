korva_test(NAME korvaio_servo_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/encoder_test.cpp ${CMAKE_CURRENT_LIST_DIR}/test/motor_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test/servo_test.cpp
  LIBS KorvaIO korva_sim_chips korva_sim_fakes)
