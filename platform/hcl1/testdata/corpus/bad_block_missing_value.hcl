a {
 b = 
}
