// line comment
/* block
   comment */
a = 1 # trailing
b = "x" // trailing
c /* inline */ = true
