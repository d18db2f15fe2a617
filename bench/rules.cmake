# Planning one guest with every rule in enforce.
if(TARGET korvane_rules)
  korvane_bench(rules SOURCES rules_plan.cpp LIBS korvane_rules)
endif()
