# cmake -DSOURCE_DIR=<tree> -DOUTPUT=<.cpp> -P BuildCommit.cmake: the commit the tree is built
# from as std::string_view ops::BuildCommit(); "unknown" outside a git checkout (a source
# tarball), with "-dirty" when tracked files differ from it.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR commit STREQUAL "")
    set(commit unknown)
else()
    execute_process(COMMAND git -C ${SOURCE_DIR} diff-index --quiet HEAD --
                    RESULT_VARIABLE dirty ERROR_QUIET)
    if(dirty)
        string(APPEND commit "-dirty")
    endif()
endif()
file(WRITE ${OUTPUT}.tmp "#include \"ops/embedded.h\"\n\nnamespace ops {\n\nstd::string_view BuildCommit() { return \"${commit}\"; }\n\n}  // namespace ops\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
