a = TRUE
