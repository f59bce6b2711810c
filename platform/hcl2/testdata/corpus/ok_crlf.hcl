a = 1
b = "x"
blk {
  c = true
}
