a = 1 b = 2
c = true d = false
e="x"f=1
