# The configure-time check of RELEASE_PUBLIC_KEYS, case by case: each value with the problem
# it must report (empty: accepted). Run with cmake -P.
cmake_minimum_required(VERSION 3.16)

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/releasekeys.cmake)

function(expect value expected)
  release_public_keys_problem("${value}" problem)
  if(NOT problem STREQUAL expected)
    message(SEND_ERROR "RELEASE_PUBLIC_KEYS=\"${value}\": got \"${problem}\", expected \"${expected}\"")
  endif()
endfunction()

set(good "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=")
set(entry "entry 1 of RELEASE_PUBLIC_KEYS")
set(noKey "is not the base64 text of a 32-byte key")
set(smallOrder "is a key of small order, under which anyone can sign")

expect("${good}" "")
expect(" ${good} ; # the 2027 key ; " "")
expect("not-a-key;AAAA" "${entry}, \"not-a-key\", ${noKey}")
expect("${good};AAAA" "entry 2 of RELEASE_PUBLIC_KEYS, \"AAAA\", ${noKey}")
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==" "${entry}, \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\", ${noKey}")
# The good key with bits set that its encoding leaves clear.
expect("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgx=" "${entry}, \"PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgx=\", ${noKey}")
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "${entry}, \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\", ${smallOrder}")
expect("${good};AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
       "entry 2 of RELEASE_PUBLIC_KEYS, \"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\", ${smallOrder}")
expect("JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU=" "${entry}, \"JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU=\", ${smallOrder}")
expect("7f///////////////////////////////////////38="
       "${entry}, \"7f///////////////////////////////////////38=\", is a key in a non-canonical encoding")
expect(" ; " "RELEASE_PUBLIC_KEYS holds no key")
