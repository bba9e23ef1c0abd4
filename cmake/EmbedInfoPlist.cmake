# halvo_embed_info_plist(<target> <template>)
# Configures the property-list template and links it into <target> as the ELF
# section __info_plist, where a command-line tool without a bundle keeps it.
function(halvo_embed_info_plist target template)
  get_filename_component(name ${template} NAME_WE)
  set(plist ${CMAKE_CURRENT_BINARY_DIR}/${target}.Info.plist)
  configure_file(${template} ${plist} @ONLY)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}.info_plist.S)
  file(WRITE ${asm}
       "    .section __info_plist,\"a\",@progbits\n"
       "    .incbin \"${plist}\"\n"
       "    .section .note.GNU-stack,\"\",@progbits\n")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${plist})
  target_sources(${target} PRIVATE ${asm})
endfunction()
