x = <<EOF
EOF
