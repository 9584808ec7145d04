# The BMI2 driver calls come from platform/sensors; its header is part of the device's header.
target_link_libraries(KorvaIO PRIVATE korva_sensors)
target_include_directories(KorvaIO PUBLIC $<TARGET_PROPERTY:korva_sensors,INTERFACE_INCLUDE_DIRECTORIES>)
korva_test(NAME korvaio_bmi270_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/bmi270_test.cpp
  LIBS KorvaIO korva_sim_chips korva_sim_fakes)
