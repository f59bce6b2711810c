a = <<EOF x
hi
EOF
