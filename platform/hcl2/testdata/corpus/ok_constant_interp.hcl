a = "${"lit"}"
b = "x ${1} y ${true}"
c = "${ "spaced" }"
d = <<EOT
v=${"inner"}
EOT
