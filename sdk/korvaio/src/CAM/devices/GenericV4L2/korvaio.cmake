korva_test(NAME korvaio_v4l2_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/v4l2_test.cpp
  LIBS KorvaIO korva_sim_v4l2 korva_sim_fakes TIMEOUT 60)
