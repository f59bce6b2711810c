beacon_keys = <<EOF
key-one
key-two
EOF
