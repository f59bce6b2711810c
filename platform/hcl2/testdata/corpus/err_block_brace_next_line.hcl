blk "a"
{
}
