x {
  text = <<-EOT
    line one
      line two
    EOT
}
