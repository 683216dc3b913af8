# The geodata schema (core/component/geodata/router/config.proto), compiled
# by protoc into a small library of its own; the generated code is not held
# to the house warnings. Included by the component area and the fuzz build.
if(TARGET krav_geodata_proto)
  return()
endif()
set(krav_geodata_proto_src ${CMAKE_SOURCE_DIR}/core/component/geodata/router/config.proto)
set(krav_geodata_gen ${CMAKE_BINARY_DIR}/gen/geodata)
add_custom_command(
  OUTPUT ${krav_geodata_gen}/component/geodata/router/config.pb.cc ${krav_geodata_gen}/component/geodata/router/config.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${krav_geodata_gen}
  COMMAND ${KRAV_PROTOC} --proto_path=${CMAKE_SOURCE_DIR}/core --cpp_out=${krav_geodata_gen} ${krav_geodata_proto_src}
  DEPENDS ${krav_geodata_proto_src}
  COMMENT "protoc geodata/router/config.proto")
add_library(krav_geodata_proto STATIC ${krav_geodata_gen}/component/geodata/router/config.pb.cc)
target_include_directories(krav_geodata_proto SYSTEM PUBLIC ${krav_geodata_gen})
target_link_libraries(krav_geodata_proto PUBLIC PkgConfig::PROTOBUF)
set_target_properties(krav_geodata_proto PROPERTIES POSITION_INDEPENDENT_CODE ON)
