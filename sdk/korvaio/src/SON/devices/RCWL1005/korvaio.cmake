korva_test(NAME korvaio_sonar_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/rcwl1005_test.cpp
  LIBS KorvaIO korva_sim_fakes korva_sim_serial TIMEOUT 60)
