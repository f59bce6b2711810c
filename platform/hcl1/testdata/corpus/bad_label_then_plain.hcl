a "b" {x=1}
a {y=2}
