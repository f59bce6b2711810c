x = <<-EOT
hi
  EOT
