a = <<EOF
hi
EOF