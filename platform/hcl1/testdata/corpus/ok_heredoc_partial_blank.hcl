x = <<-EOT
hi

  EOT
