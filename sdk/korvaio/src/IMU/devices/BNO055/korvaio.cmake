korva_test(NAME korvaio_bno055_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/bno055_test.cpp
  LIBS KorvaIO korva_sim_chips korva_sim_fakes)
