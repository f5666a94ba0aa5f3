# Sources of this unit: target_sources(tolvex ...) and target_sources(tolvex_tests ...).
