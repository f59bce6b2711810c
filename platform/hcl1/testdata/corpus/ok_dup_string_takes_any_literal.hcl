s = "x"
s = 1.5
t = "x"
t = true
u = "x"
u = 08
