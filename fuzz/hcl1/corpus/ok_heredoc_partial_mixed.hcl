x = <<-EOT
  hi
x
	 EOT
