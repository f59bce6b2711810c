a "b" {x=1}
A "c" {y=2}
