x = <<-EOT
hi 	
  EOT
