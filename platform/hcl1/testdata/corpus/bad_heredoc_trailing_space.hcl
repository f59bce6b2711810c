a = <<EOF
hi
EOF  
