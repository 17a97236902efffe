# Runs a benchmark program once, briefly, as a test (see portico_bench_smoke in Portico.cmake):
#   cmake -DOUTPUT=<report.json> -P BenchSmoke.cmake -- <program> [arguments...]
# Every case runs once, without warm-up, repetitions or interleaving, for as few iterations as
# Google Benchmark takes (a case that fixes its own iterations keeps them); the arguments given
# come after these and win. --portico_smoke_run tells the program (bench/BenchCommandLine.h) that
# this is a smoke run: a case that repeats itself in a full run does not. Fails when the program
# fails (each of ours exits non-zero when a case stopped with an error), runs no case, runs a case
# more than once or reports aggregates (a case that fixes its own repetitions, whose errors Google
# Benchmark leaves out of the aggregates), or a case stops with an error (State::SkipWithError),
# naming the cases and their messages.
cmake_minimum_required(VERSION 3.25)

set(command)
set(given FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(given)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(given TRUE)
  endif()
endforeach()
if(NOT command OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DOUTPUT=<report.json> -P BenchSmoke.cmake -- <program> [arguments...]")
endif()
list(POP_FRONT command program)

# The program writes a report file of this run's own, which then replaces OUTPUT: two runs of the
# tests in one build folder side by side each read their own report.
execute_process(
  COMMAND mktemp "${OUTPUT}.XXXXXX"
  OUTPUT_VARIABLE own OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE made)
if(NOT made STREQUAL "0" OR own STREQUAL "")
  message(FATAL_ERROR "cannot make a report file beside ${OUTPUT}")
endif()
execute_process(
  COMMAND "${program}"
    --benchmark_min_time=0.001 --benchmark_min_warmup_time=0 --benchmark_repetitions=1
    --benchmark_enable_random_interleaving=false --benchmark_report_aggregates_only=false
    --benchmark_out=${own} --benchmark_out_format=json --portico_smoke_run ${command}
  RESULT_VARIABLE status)

# What the report says, when the program wrote one (Google Benchmark writes nothing at all when no
# case matched).
set(count 0)
set(failures)
set(repeated)
file(READ "${own}" report)
file(RENAME "${own}" "${OUTPUT}")
if(NOT report STREQUAL "")
  string(JSON count ERROR_VARIABLE unreadable LENGTH "${report}" benchmarks)
  if(unreadable)
    message(FATAL_ERROR "${program}'s report ${OUTPUT} is not readable: ${unreadable}")
  endif()
endif()
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${report}" benchmarks ${i} name)
    string(JSON failed ERROR_VARIABLE absent GET "${report}" benchmarks ${i} error_occurred)
    if(NOT absent AND failed)
      string(JSON why ERROR_VARIABLE absent GET "${report}" benchmarks ${i} error_message)
      list(APPEND failures "  ${name}: ${why}")
    endif()
    string(JSON type ERROR_VARIABLE absent GET "${report}" benchmarks ${i} run_type)
    string(JSON repetitions ERROR_VARIABLE absent GET "${report}" benchmarks ${i} repetitions)
    if(type STREQUAL "aggregate" OR repetitions GREATER 1)
      list(APPEND repeated "  ${name}")
    endif()
  endforeach()
endif()

if(failures)
  list(JOIN failures "\n" failures)
  message(FATAL_ERROR "${program}: cases stopped with an error (exit status ${status}):\n${failures}")
endif()
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${program} failed: ${status}")
endif()
if(count EQUAL 0)
  message(FATAL_ERROR "${program} ran no case")
endif()
if(repeated)
  list(REMOVE_DUPLICATES repeated)
  list(JOIN repeated "\n" repeated)
  message(FATAL_ERROR "${program}: cases ran more than once, so that an error of one run could "
                      "hide in their aggregates (a case takes its repetitions from the command "
                      "line, or leaves them out in a smoke run):\n${repeated}")
endif()
message(STATUS "${program}: ${count} runs, none failed")
