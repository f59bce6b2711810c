a = <<
hi

