# The JavaScript sources of the script engine, embedded in corvane_script as byte arrays: the
# set-up scripts and built-in modules of src/script/js/ and the pinned npm files that
# scripts/setup.sh fetches and checks into .deps/script-js/. Each becomes one function of
# corvane::script::assets (declared in src/script/assets.hpp).
set(CORVANE_SCRIPT_JS_DIR "${CORVANE_DEPS_DIR}/script-js")
set(script_assets
  lazy "${CMAKE_SOURCE_DIR}/src/script/js/lazy.js"
  shims "${CMAKE_SOURCE_DIR}/src/script/js/shims.js"
  intl "${CMAKE_SOURCE_DIR}/src/script/js/intl.js"
  dates "${CMAKE_SOURCE_DIR}/src/script/js/dates.js"
  bindings "${CMAKE_SOURCE_DIR}/src/script/js/bindings.js"
  blob "${CMAKE_SOURCE_DIR}/src/script/js/blob.js"
  console_module "${CMAKE_SOURCE_DIR}/src/script/js/console.js"
  url "${CMAKE_SOURCE_DIR}/src/script/js/url.js"
  abort_module "${CMAKE_SOURCE_DIR}/src/script/js/abort.js"
  exceptions "${CMAKE_SOURCE_DIR}/src/script/js/exceptions.js"
  streams "${CMAKE_SOURCE_DIR}/src/script/js/streams.js"
  encoding "${CMAKE_SOURCE_DIR}/src/script/js/encoding.js"
  luxon "${CORVANE_SCRIPT_JS_DIR}/luxon.min.js"
  buffer "${CORVANE_SCRIPT_JS_DIR}/buffer.js"
  base64_js "${CORVANE_SCRIPT_JS_DIR}/base64-js.js"
  ieee754 "${CORVANE_SCRIPT_JS_DIR}/ieee754.js")

set(script_gen_dir "${CMAKE_BINARY_DIR}/generated/script_assets")
file(MAKE_DIRECTORY "${script_gen_dir}")
set(script_sources)
while(script_assets)
  list(POP_FRONT script_assets name path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "The script source ${path} is missing: run scripts/setup.sh")
  endif()
  set(source "${script_gen_dir}/${name}.cpp")
  add_custom_command(
    OUTPUT "${source}"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${path}" "-DOUT=${source}"
            "-DNAMESPACE=corvane::script::assets" "-DFUNCTION=${name}"
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${path}" "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding script source ${name}"
    VERBATIM)
  list(APPEND script_sources "${source}")
endwhile()
corvane_generated_sources(corvane_script ${script_sources})
