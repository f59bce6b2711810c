block "one" "two" {
  a = 1
}
block "one" "three" {
  a = 2
}
block "four" "two" {}
other bare_label {
  b = "x"
}
plain {}
plain {
  c = 3
}
