a = < b
