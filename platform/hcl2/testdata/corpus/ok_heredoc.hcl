a = <<EOT
first line {x}
  second line
EOT
b = <<-EOT
    indented
      deeper

    back
    EOT
c = <<EOT
EOT
d = <<-END
	tab indented
	END
