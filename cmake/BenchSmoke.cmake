# Runs a benchmark program once, briefly, as a test (see portico_bench_smoke in Portico.cmake):
#   cmake -DOUTPUT=<report.json> -P BenchSmoke.cmake -- <program> [arguments...]
# Every case runs once, without warm-up, repetitions or interleaving, for as few iterations as
# Google Benchmark takes (a case that fixes its own iterations or repetitions keeps them); the
# arguments given come after these and win. Fails when the program fails, runs no case, or a case
# stops with an error (State::SkipWithError), naming the cases and their messages. A case that
# fixes its own repetitions and reports only their aggregates shows its error only when no two of
# its repetitions ran through (Google Benchmark leaves errors out of the aggregates).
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

file(REMOVE "${OUTPUT}")
execute_process(
  COMMAND "${program}"
    --benchmark_min_time=0.001 --benchmark_min_warmup_time=0 --benchmark_repetitions=1
    --benchmark_enable_random_interleaving=false --benchmark_report_aggregates_only=false
    --benchmark_out=${OUTPUT} --benchmark_out_format=json ${command}
  RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${program} failed: ${status}")
endif()
set(report "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" report)
endif()
# Google Benchmark writes nothing at all when no case matched.
if(report STREQUAL "")
  message(FATAL_ERROR "${program} ran no case")
endif()
string(JSON count ERROR_VARIABLE unreadable LENGTH "${report}" benchmarks)
if(unreadable)
  message(FATAL_ERROR "${program}'s report ${OUTPUT} is not readable: ${unreadable}")
endif()
if(count EQUAL 0)
  message(FATAL_ERROR "${program} ran no case")
endif()
set(failures)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON failed ERROR_VARIABLE absent GET "${report}" benchmarks ${i} error_occurred)
  if(NOT absent AND failed)
    string(JSON name GET "${report}" benchmarks ${i} name)
    string(JSON why ERROR_VARIABLE absent GET "${report}" benchmarks ${i} error_message)
    list(APPEND failures "  ${name}: ${why}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" failures)
  message(FATAL_ERROR "${program}: cases stopped with an error:\n${failures}")
endif()
message(STATUS "${program}: ${count} runs, none failed")
