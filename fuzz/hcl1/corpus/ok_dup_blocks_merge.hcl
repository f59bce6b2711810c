a { b = 1 }
a { b { c = 1 } }
a = {d = 2}
