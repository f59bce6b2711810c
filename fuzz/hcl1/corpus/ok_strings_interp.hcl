a = "${var.x} and ${f("y")}"
b = "$${literal}"
c = "${a
b}"
