target_link_libraries(KorvaIO PRIVATE korva_sensors)
target_include_directories(KorvaIO PUBLIC $<TARGET_PROPERTY:korva_sensors,INTERFACE_INCLUDE_DIRECTORIES>)
korva_test(NAME korvaio_bme680_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/bme680_test.cpp
  LIBS KorvaIO korva_sim_chips korva_sim_fakes)
