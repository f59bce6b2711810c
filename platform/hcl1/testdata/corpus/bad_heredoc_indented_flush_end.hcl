a = <<-EOF
hi
EOF
