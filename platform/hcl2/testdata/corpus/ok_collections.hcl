l = ["a", "b", 3, true, null]
e = []
m = [
  "x",
  "y",
]
o = { a = 1, b = "two" }
p = {
  "quoted key" = 1
  plain: 2
  nested = { deep = [1, { z = "q" }] }
}
q = {}
