a = true
a = 0
