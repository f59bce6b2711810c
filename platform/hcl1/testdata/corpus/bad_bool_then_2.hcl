a = true
a = 2
