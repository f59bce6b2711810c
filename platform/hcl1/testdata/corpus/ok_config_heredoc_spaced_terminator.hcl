x = <<EOF
hi
  EOF
